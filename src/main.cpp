#include "src/routing/startup.h"

int main() {
    return velmora::RunVelmora();
}
