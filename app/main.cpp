#include <QApplication>
#include <QMessageBox>
#include <exception>

#include "app/Unit1.h"
#include "protocol/exception.h"
#include "serial/port.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    vcl::UseDesignLook();
    try {
        auto system = zm4::MakeSystem();
        TForm1 form(*system);
        form.show();
        return application.exec();
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, QStringLiteral("zm4comm"), QString::fromUtf8(e.what()));
    } catch (...) {
        QMessageBox::critical(nullptr, QStringLiteral("zm4comm"), QString());
    }
    return 1;
}
