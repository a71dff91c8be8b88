// Nobody here depends on lib_c.
#pragma once
