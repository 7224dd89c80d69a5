/* Placeholder until the runtime families exist: the whole public header compiles as C99. */
#include "zephane.h"

int main(void) { return 0; }
