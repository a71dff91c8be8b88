#include "a/a.h"
#include "a/inner/inner.h"
#include "c/c.h"
#include <string>
