#include "util/log.h"

QV_LOG_TARGET("installer_ui")

int main() {
    installer_commons::log::init_from_env();
    QV_INFO("Quorvane Installer starting");
    return 0;
}
