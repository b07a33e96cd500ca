#include "util/log.h"

#include <cstdio>

int main()
{
    util::log::init("warn");
    std::puts("Sorvane: a desktop music player for the music library of a Jellyfin server.");
    return 0;
}
