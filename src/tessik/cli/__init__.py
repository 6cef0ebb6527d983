"""The command lines: tessik-unfold, tessik-response and tessik-survey.

`tessik.cli.common` holds what they share; each command is a module of its own.
"""
