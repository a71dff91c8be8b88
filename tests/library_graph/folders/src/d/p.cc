#include "d/p.h"
#include "d/q.h"
