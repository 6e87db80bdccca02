#pragma once
// The publisher's command-line tool, orvane-publish: everything a release needs on the publisher's side,
// from the shell.
//
//   orvane-publish keygen <private-key.pem> <public-key.b64>
//       A new release key pair. The private key file is never replaced; the public file holds the 96
//       Base64 characters that the shipped helper is built with (ORVANE_RELEASE_PUBLIC_KEY).
//   orvane-publish public-key --key <private-key.pem>
//       Prints the public half of a key as those 96 characters.
//   orvane-publish sign-tree --key <pem> --version <v> --build <n> [--channel <c>] <release directory>
//       Writes "release-manifest.json" (every file of the directory with its SHA-256) and its signature
//       "release-manifest.sig" into the directory.
//   orvane-publish package <release directory> <package file>
//       Packs a directory that sign-tree has signed into the update package file (publish/package_writer.h)
//       and prints three lines, the numbers its offer states: "sizeBytes <n>", "sha256 <64 hex digits>"
//       and "expandedBytes <n>". An existing package file is never replaced.
//   orvane-publish offer --key <pem> --tree <release directory> --package <file> --url <https url>
//                        [--days <n>] [--notes <text>] [--base64] [--out <file>]
//       The signed feed envelope that offers the signed release in the directory, downloadable as the
//       package file at the URL, valid from now for the given number of days (30 unless given). With
//       --base64 the envelope is written as the Base64 text that the job record's "offer" holds.
//
// Exit code 0 on success, 1 when the work failed, 2 for a command line that is not understood.

#include <QStringList>
#include <QTextStream>

namespace updater {

// Runs one command of the tool; arguments are without the program name. Results go to out, sentences
// about failures to err.
int runPublishTool(const QStringList &arguments, QTextStream &out, QTextStream &err);

} // namespace updater
