// empty-window: a window of the form's size and nothing in it, what any Qt window costs here.

#include "layout.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QWidget form;
    form.move(layout::Form().place.left, layout::Form().place.top);
    form.resize(layout::Form().place.width, layout::Form().place.height);
    form.show();
    return app.exec();
}
