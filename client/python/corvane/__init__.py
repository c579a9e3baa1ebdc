"""Corvane client for Python."""
