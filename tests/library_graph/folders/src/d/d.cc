#include "d/d.h"
#include "d/low/low.h"
#include "d/x/x.h"
