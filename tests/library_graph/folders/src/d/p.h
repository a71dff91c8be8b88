// Two files of one folder that need each other: the folder's own business.
#pragma once
