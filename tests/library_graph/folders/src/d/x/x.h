// Includes its sibling, which includes it back: a circle.
#pragma once
#include "d/y/y.h"
