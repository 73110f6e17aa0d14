#pragma once

#include "platform/BytePath.h"

#include <QString>

// A test's path as the program's path type. The tests' folders and files have UTF-8
// names (or carry other bytes as pathFromNative does), so the text names the same bytes.
inline halvex::BytePath asPath(const QString& path)
{
    return halvex::BytePath::fromUserText(path);
}
