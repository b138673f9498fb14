const ko: Record<string, string> = {
};

export default ko;
