// The program's pictures, drawn at run time: the tab pictures, the portal
// logo and the program's icon.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

// A 54-pixel tab picture showing glyph; the selected form is filled.
QPixmap TabPicture(const QString& glyph, bool selected);
QPixmap PortalLogo(const QSize& size);
QIcon ProgramIcon();
