"""Records, list arithmetic, orchestration helpers and training rounds."""
