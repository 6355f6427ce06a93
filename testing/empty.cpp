// Keeps the fixture libraries non-empty while they grow.
