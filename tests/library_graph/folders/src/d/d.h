// lib_d: puts its folders together.
#pragma once
