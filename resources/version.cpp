/*
 * Appends the version data's text to a copied program name.
 */
#include "resources/version.h"

#include "resources/version_data.h"

std::string VersionLine(std::string_view programName) {
    std::string line(programName);
    // Added even after an empty name.
    line += ' ';
    line += version_data::kVersionText;
    return line;
}
