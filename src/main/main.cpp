/*
 * Prints the program's name and version, then exits with status 0.
 */
#include <cstdio>

int main() {
    std::puts("vestibar 0.1.0");
    return 0;
}
