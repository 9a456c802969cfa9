// Boots the emulated machine and reports what it did.
#include <cstdio>

int main()
{
    std::printf("machine: not built yet\n");
    return 0;
}
