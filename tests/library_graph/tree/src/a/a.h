// lib_a, with a private part of its own.
#pragma once
