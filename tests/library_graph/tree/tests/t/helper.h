// A header-only test helper: part of whichever test includes it.
#pragma once
#include "a/a.h"
#include "c/c.h"
