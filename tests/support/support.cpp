// Shared test support; helpers for machines and fakes live beside this file.
