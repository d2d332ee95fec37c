// Entry point of the kestrune program.
int main() { return 0; }
