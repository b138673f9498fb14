const uk: Record<string, string> = {
};

export default uk;
