#include "src/app/startup.h"

#include <malloc.h>

int main(int argc, char** argv) {
    // glibc gives each thread that allocates an arena of its own, whose touched pages stay
    // resident; the bridge's threads are mostly idle, so two arenas are plenty.
    mallopt(M_ARENA_MAX, 2);
    return velmora::RunVelmora(argc, argv);
}
