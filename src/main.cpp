#include "src/app/startup.h"

int main() {
    return velmora::RunVelmora();
}
