const es: Record<string, string> = {
};

export default es;
