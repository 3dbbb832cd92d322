// The view both windows give the rules: each call reaches the element of its name.
#pragma once

#include "connection/statusview.h"
#include "messaging/limit.h"
#include "messaging/messagingview.h"

#include <string>
#include <vector>

// MessagingView and StatusView on a window's elements, for every backend
// alike: Form (the window deriving from it) holds the elements by their
// names, each with the same calls on either toolkit. Form itself gives what
// its toolkit does its own way: enabling and showing, the title, Label19.
template <class Form> class FormView : public MessagingView, public StatusView {
public:
    // MessagingView
    std::string Edit1Text() const override { return Self().Edit1->Text(); }
    void SetEdit1Text(const std::string& text) override { Self().Edit1->SetText(text); }
    std::string Edit2Text() const override { return Self().Edit2->Text(); }
    void SetEdit2Text(const std::string& text) override { Self().Edit2->SetText(text); }
    std::string Edit3Text() const override { return Self().Edit3->Text(); }
    void SetLabel8Text(const std::string& text) override { Self().Label8->SetCaption(text); }
    std::string Label9Text() const override { return Self().Label9->Caption(); }
    void SetLabel9Text(const std::string& text) override { Self().Label9->SetCaption(text); }
    void AddMemo1Line(const std::string& line) override { Self().Memo1->AddLine(line); }
    void ClearMemo1() override { Self().Memo1->Clear(); }
    std::string LimitText() const override { return m_limitText; }
    std::vector<std::string> ListBox1Items() const override { return Self().ListBox1->Items(); }
    void SetListBox1Items(const std::vector<std::string>& items) override { Self().ListBox1->SetItems(items); }
    void AddListBox1Item(const std::string& item) override { Self().ListBox1->AddItem(item); }
    void RemoveListBox1Item(int row) override { Self().ListBox1->RemoveItem(row); }
    int ListBox1ItemIndex() const override { return Self().ListBox1->ItemIndex(); }
    void SetListBox1ItemIndex(int row) override { Self().ListBox1->SetItemIndex(row); }

    // StatusView
    void SetLimitText(const std::string& text) override
    {
        m_limitText = text;
        Self().Label16->SetCaption(limit::Shown(text));
    }

private:
    const Form& Self() const { return static_cast<const Form&>(*this); }
    Form& Self() { return static_cast<Form&>(*this); }

    std::string m_limitText; // whole, as the relay wrote it; Label16 shows its number
};
