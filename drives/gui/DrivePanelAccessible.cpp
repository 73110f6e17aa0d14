/*
 * Presents a drive panel to assistive technology as a single childless button and turns action
 * names into calls on the panel. Qt asks the installed factory for an interface to an object; the
 * factory answers for a drive panel and passes on others. The interface keeps no copy of the
 * drive's state but asks the panel at each query, so the actions offered follow the disk going in
 * and out.
 */
#include "drives/gui/DrivePanelAccessible.h"

#include "drives/gui/DrivePanel.h"

#include <QAccessibleWidget>

namespace halvex {

namespace {

const QString kEjectAction = QStringLiteral("Eject");

// The panel without its pictures: the name and the lights are the panel's accessible
// name and description, which the panel keeps up to date.
class DrivePanelAccessible final : public QAccessibleWidget {
public:
    explicit DrivePanelAccessible(TVDrivePanel* panel)
        : QAccessibleWidget(panel, QAccessible::Button)
    {
    }

    // These four overrides must agree: the base class would report the panel's child widgets, and
    // a child found by position but missing from the count would give a contradictory tree.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QStringList actionNames() const override
    {
        QStringList names;
        // Just one of eject and press is offered at a time, by whether a disk is loaded.
        if (panel()->isLoaded())
            names << kEjectAction;
        else
            names << pressAction();
        names << showMenuAction() << QAccessibleWidget::actionNames();
        return names;
    }

    // Doesn't check the loaded state again; a name not handled here goes to the base class, which
    // also supplied the remaining names.
    void doAction(const QString& name) override
    {
        if (name == pressAction())
            panel()->pressSlot();
        else if (name == kEjectAction)
            panel()->pressEject();
        else if (name == showMenuAction())
            panel()->openMenuAtSlot();
        else
            QAccessibleWidget::doAction(name);
    }

    QStringList keyBindingsForAction(const QString& name) const override
    {
        if (name == pressAction())
            return {QStringLiteral("Space"), QStringLiteral("Return")};
        if (name == kEjectAction)
            return {QStringLiteral("Delete")};
        if (name == showMenuAction())
            return {QStringLiteral("Menu"), QStringLiteral("Shift+F10")};
        return QAccessibleWidget::keyBindingsForAction(name);
    }

private:
    TVDrivePanel* panel() const { return static_cast<TVDrivePanel*>(widget()); }
};

QAccessibleInterface* drivePanelInterface(const QString& className, QObject* object)
{
    // Qt tries the factory with the name of the object's class and then of its base classes, so
    // the exact match answers for the panel's own class and not for QWidget.
    if (className != QLatin1String(TVDrivePanel::staticMetaObject.className()))
        return nullptr;
    auto* panel = qobject_cast<TVDrivePanel*>(object);
    return panel ? new DrivePanelAccessible(panel) : nullptr;
}

} // namespace

void installDrivePanelAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(drivePanelInterface);
        return true;
    }();
    (void)installed;
}

} // namespace halvex
