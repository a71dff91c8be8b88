// lib_b.
#pragma once
#include "a/a.h"
