// The program's modal message box: a title, a text, an icon and one OK
// button; and the "Invalid" box that components report rejected values with.
#pragma once

#include <QString>

class QWidget;

enum class MessageIcon { None, Information, Error, Success, Question };

void ShowMessageBox(QWidget* parent, const QString& title, const QString& text, MessageIcon icon);
// Routes ShowInvalidValue to a modal box captioned "Invalid" on the UI thread.
void InstallInvalidValueMessageBox();
