#ifndef OVU_SYSTEM_VERSIONREPORT_H
#define OVU_SYSTEM_VERSIONREPORT_H

// The firmware's identity and the list of features built into it: the
// console's "version" and "features", and the report start-up prints.

#include <ostream>
#include <string>

// "Dec 27 2026,19:34:55": the image's build date and time.
std::string firmwareBuildDate();
// "1.0.0(dev) NODEBUG BUILD (compiler) (board model)".
std::string firmwareVersion();

// The version banner; the arguments are ignored. Always 0.
int ReportDate(int argc, char** argv, std::ostream& out);
// The features this firmware was built with; the arguments are ignored. Always 0.
int ReportFeatures(int argc, char** argv, std::ostream& out);

#endif
