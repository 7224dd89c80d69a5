// Keeps an object library non-empty while its layer has no sources yet.
