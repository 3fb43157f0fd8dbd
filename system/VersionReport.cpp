#include "system/VersionReport.h"

void ReportDateAndFeatures() {}
