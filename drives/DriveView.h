#pragma once

#include <QString>
#include <QStringList>

namespace halvex {

// What the drive logic asks of its panel: LEDs, face, labels, sounds and dialogs.
class DriveView {
public:
    virtual ~DriveView() = default;
    virtual void ReadLEDOn(int ms) = 0;
    virtual void WriteLEDOn(int ms) = 0;
    // Both LEDs out at once (the server's LED clock says when; a drive never asks).
    virtual void LEDsOff() = 0;
    virtual void setFaceVisible(bool visible) = 0;
    virtual void setFileNameText(const QString& text) = 0;
    virtual void setFileNameVisible(bool visible) = 0;
    virtual void setDriveNumText(const QString& text) = 0;
    // Whether the inserted disk is write-protected, and whether its file is read-only
    // (then the operator cannot lift the protection). Both off again after the eject.
    virtual void setWriteProtected(bool on, bool readOnly) = 0;
    // Starts the named sound ("INSERT", "EJECT") and returns at once.
    virtual void playSound(const QString& name) = 0;
    // A modal message box with an OK button.
    virtual void showMessage(const QString& text) = 0;
    // A modal open-file dialog that accepts names of files that do not exist yet.
    // filters are "Description (*.ext)" entries, the first one selected.
    // Returns the chosen absolute path, or an empty string when cancelled.
    virtual QString chooseFile(const QString& title, const QStringList& filters) = 0;
    // The inserted image's full path, empty again after the eject (for the panel's hint).
    virtual void setImagePath(const QString& path) { (void)path; }
};

} // namespace halvex
