// The Tarn desktop application.

#include <QApplication>
#include <QMainWindow>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("tarn");
    QApplication::setOrganizationName("tarn");

    QMainWindow window;
    window.setWindowTitle("Tarn FTP");
    window.resize(900, 600);
    window.show();
    return QApplication::exec();
}
