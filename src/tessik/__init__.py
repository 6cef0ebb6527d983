"""Spectrum unfolding with detector responses."""
