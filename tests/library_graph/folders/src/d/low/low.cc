#include "d/low/low.h"
// Back up into the folder that uses it: a circle.
#include "d/d.h"
