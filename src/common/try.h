// PELMORA_TRY_READ: one optional field of a record read through a reader
// that returns Result<std::optional<T>> (json::ObjectReader and the like).
// The reader's error is returned from the enclosing function, which returns
// a Result or Status; a present value is stored into `target`, and an
// absent one leaves `target` as it was (its default).
#pragma once

#include <utility>

#include "common/error.h"

#define PELMORA_TRY_READ(target, expr)                                     \
  do {                                                                     \
    auto pelmora_read_ = (expr);                                           \
    if (!pelmora_read_.ok()) return std::move(pelmora_read_).error();      \
    if (pelmora_read_.value()) target = std::move(*pelmora_read_.value()); \
  } while (0)
