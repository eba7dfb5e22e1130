#pragma once
// The main window's images (ilImages), drawn by the program: 0 add, 1 delete, 2 mount and a mounted disk,
// 3 unmount and an unmounted disk, 4 refresh, 5 help, 6 save to image, 7 unused, 8 the application.
#include <QIcon>

#include <vector>

std::vector<QIcon> MainImages();
