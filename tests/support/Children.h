#pragma once

#include <QObject>
#include <QString>

#include <memory>

// Finds a window's control by its object name. A missing child (or one of another type)
// ends the test program with the name, rather than crashing on a null pointer later.
namespace childdetail {
inline const QObject* object(const QObject* o)
{
    return o;
}
inline const QObject* object(const QObject& o)
{
    return &o;
}
template <typename P> const QObject* object(const std::unique_ptr<P>& o)
{
    return o.get();
}
} // namespace childdetail

template <typename T, typename P> T* child(const P& parent, const QString& name)
{
    T* found = childdetail::object(parent)->template findChild<T*>(name);
    if (!found)
        qFatal("no child \"%s\" of the expected type", qPrintable(name));
    return found;
}
