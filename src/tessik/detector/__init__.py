"""Detector models: resolution laws, photon interaction data, the analytic response of a
cylindrical crystal, and responses from simulated events."""

from tessik.detector.resolution import PRESETS, ResolutionLaw, preset

__all__ = ["PRESETS", "ResolutionLaw", "preset"]
