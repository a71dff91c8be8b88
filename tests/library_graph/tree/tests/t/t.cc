#include "helper.h"
#include "b/b.h"
