// Private to lib_a.
#pragma once
