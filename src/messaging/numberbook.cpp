/*
 * Keeps ListBox1 and its file in step: Load fills the list, and both buttons change the list first
 * and then write all of it back through Save. A load that failed for a reason other than a missing
 * file blocks Save until a later Load succeeds.
 */
#include "messaging/numberbook.h"

#include "messaging/messagingview.h"
#include "platform/core/errors.h"
#include "platform/core/files.h"
#include "platform/core/stringlist.h"

#include <cerrno>

void NumberBook::Load()
{
    m_loadFailed = false;
    try {
        m_view.SetListBox1Items(stringlist::LoadFromFile(m_files, m_fileName));
    } catch (const EFOpenError& e) {
        m_view.SetListBox1Items({});
        if (e.Missing())
            return;
        // Entries we never loaded must not be overwritten by a later save.
        m_loadFailed = true;
        throw;
    }
}

void NumberBook::Save()
{
    if (m_loadFailed) {
        throw EFCreateError(
            "Cannot create file \"" + m_files.FullPath(m_fileName) + "\". The file was not loaded and is left as it is",
            EACCES);
    }
    stringlist::SaveToFile(m_files, m_fileName, m_view.ListBox1Items());
}

void NumberBook::Button2Click()
{
    m_view.AddListBox1Item(m_view.Edit2Text());
    Save();
}

void NumberBook::Button3Click()
{
    const int row = m_view.ListBox1ItemIndex();
    if (row >= 0) {
        m_view.RemoveListBox1Item(row);
        // Clears the selection, so a second press removes nothing more.
        m_view.SetListBox1ItemIndex(-1);
    }
    Save();
}

void NumberBook::ListBox1Click()
{
    const int row = m_view.ListBox1ItemIndex();
    if (row < 0)
        return;
    m_state.SelectedNumber = m_view.ListBox1Items().at(std::size_t(row));
    // Setting a new text runs the field's change handler, which recounts the digits.
    m_view.SetEdit2Text(m_state.SelectedNumber);
}
