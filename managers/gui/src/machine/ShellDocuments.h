#pragma once
// Opening a document, folder or web page with the shell's default verb.
#include <string>

// Asks the shell to open `path` (UTF-8) with its default verb, without an owner window and without waiting;
// raises EOSError of the shell's error when it fails.
void OpenDocument(const std::string& path);
