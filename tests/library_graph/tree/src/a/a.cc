#include "a/a.h"
#include "a/inner/inner.h"
