// The Tarn desktop application.

#include "config/Configuration.h"
#include "ftp/FtpConnection.h"
#include "local/LocalConnection.h"
#include "sftp/SftpConnection.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("tarn");
    QApplication::setOrganizationName("tarn");

    tarn::registerLocalConnection();
    // Loads every profile from the working directory, making the system
    // profile on first start.
    tarn::registerFtpConnections(tarn::Configuration::Instance());
    tarn::registerSftpConnection(tarn::Configuration::Instance());

    QMainWindow window;
    window.setWindowTitle("Tarn FTP");
    window.resize(900, 600);
    window.show();
    return QApplication::exec();
}
