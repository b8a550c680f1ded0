// The yardstick of bench_startup: a bare Qt Widgets window of the program's size and style, built
// with the same libraries and flags, that says on standard output when it has first been painted
// (the line the program logs at the same point). With --raster its windows are plain raster
// windows (no OpenGL drivers loaded), as the program's are.

#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <cstdio>
#include <cstring>

namespace {

class BareWindow : public QMainWindow {
protected:
    void paintEvent(QPaintEvent* event) override {
        QMainWindow::paintEvent(event);
        if (painted_) return;
        painted_ = true;
        // After the paint pass has ended, as the program does.
        QTimer::singleShot(0, this, [] {
            std::puts("Main window painted");
            std::fflush(stdout);
        });
    }

private:
    bool painted_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--raster") == 0)
        QCoreApplication::setAttribute(Qt::AA_ForceRasterWidgets);
    QApplication app(argc, argv);
    QApplication::setStyle("Fusion");
    BareWindow window;
    window.setWindowTitle("Bare window");
    window.setGeometry(100, 100, 1300, 850);
    window.show();
    return app.exec();
}
