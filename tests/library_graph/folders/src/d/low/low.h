// Below d/, and used by it.
#pragma once
