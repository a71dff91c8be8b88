// Its sibling, and a file of the folder above that nothing there needs back: fine.
#pragma once
#include "d/x/x.h"
#include "d/q.h"
