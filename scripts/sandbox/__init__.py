"""A local stand-in for everything the Orvane test-run agent talks to."""
