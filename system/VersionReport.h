#ifndef OVU_SYSTEM_VERSIONREPORT_H
#define OVU_SYSTEM_VERSIONREPORT_H

// The version and feature report printed at start-up; it prints nothing until
// the report's contents exist.
void ReportDateAndFeatures();

#endif
