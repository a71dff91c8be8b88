#pragma once
#include "d/p.h"
