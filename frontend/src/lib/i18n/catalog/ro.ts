const ro: Record<string, string> = {
};

export default ro;
